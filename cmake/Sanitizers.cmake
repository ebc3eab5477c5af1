# AddressSanitizer + UndefinedBehaviorSanitizer over the whole tree, so a fault in the engine
# that is only reached through the application is still caught.
if(TAVREL_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                        -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()
